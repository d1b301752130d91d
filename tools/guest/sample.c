// The sample guest program: prints through the console's services and ends with exit.
#include "guest.h"

GUEST_PROC_PARAM(0x05050031);

void guest_main(u64* args, guest_finalizer finalizer) {
    (void)finalizer;
    print("Hello from a guest program running natively under Quenrow.\n");
    print("It was started as ");
    print((const char*)args[1]);
    print(" with ");
    print_dec((long)args[0]);
    print(" argument(s); its code lies at ");
    print_hex((u64)&guest_main);
    print(".\n");
    const char* text = "strlen is served by the host C library";
    print(text);
    print(": ");
    print_dec((long)strlen(text));
    print(" characters.\nGoodbye.\n");
    exit(0);
}

// The pad library linked alone: its units on the export layer, with SDL and the stand-in of an
// absent GPU library, and nothing else of the runtime. A unit that reaches the binder, the chain or
// another library again fails this program's link; run, it shows the library answering its own
// imports by NID and by full import name.
#include <cstdio>
#include <string>

#include "runtime_nid.h"
#include "runtime_pad.h"

int main() {
    const std::string nid = kq::Nid("scePadOpen").data();
    const bool served = runtime_pad_resolve(nid.c_str()) != 0 && runtime_pad_resolve((nid + "#p#J").c_str()) != 0 &&
                        runtime_pad_resolve(kq::Nid("sceKernelOpen").data()) == 0;
    std::printf("%s\n", served ? "the pad library serves its imports alone" : "the pad library alone answers wrongly");
    return served ? 0 : 1;
}

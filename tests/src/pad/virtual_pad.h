// SDL2's virtual joystick as a game controller with every standard button and axis, in place of a
// host gamepad. Needs SDL's game-controller subsystem.
#pragma once

#include <SDL2/SDL.h>

// Its device index, or -1 (SDL_GetError tells why). `rumble`, when given, receives the rumble
// requests with `userdata`.
inline int AttachVirtualPad(const char* name, int (*rumble)(void*, Uint16, Uint16) = nullptr,
                            void* userdata = nullptr) {
    SDL_VirtualJoystickDesc desc{};
    desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    desc.naxes = SDL_CONTROLLER_AXIS_MAX;
    desc.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
    desc.name = name;
    desc.userdata = userdata;
    desc.Rumble = rumble;
    return SDL_JoystickAttachVirtualEx(&desc);
}

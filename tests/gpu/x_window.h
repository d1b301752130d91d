// The X windows of child processes, for tests that run the real executable with a window.
#pragma once

#include <chrono>
#include <sys/types.h>
#include <thread>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace KqTest {

// The test's X display. A connection can be refused for a moment while many test processes connect
// at once on a loaded machine: it is tried again for up to ten seconds.
inline Display* OpenDisplay() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        if (Display* display = XOpenDisplay(nullptr)) {
            return display;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return nullptr;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

// The top-level X window whose _NET_WM_PID is `pid`, or 0.
inline Window FindWindowOf(Display* display, pid_t pid) {
    const Atom wm_pid = XInternAtom(display, "_NET_WM_PID", True);
    if (wm_pid == None) {
        return 0;
    }
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    Window found = 0;
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) == 0) {
        return 0;
    }
    for (unsigned int i = 0; i < count && found == 0; ++i) {
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, children[i], wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &items,
                               &after, &data) == Success &&
            data != nullptr) {
            if (items == 1 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid) {
                found = children[i];
            }
            XFree(data);
        }
    }
    if (children != nullptr) {
        XFree(children);
    }
    return found;
}

// The window manager's close request, as a click on the window's close button sends it.
inline void RequestClose(Display* display, Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);
}

// The contents of `window` as the X server holds them now (XGetImage of its top-left `width` x
// `height`): RGB bytes, row by row; empty when the window cannot be read (unmapped, smaller).
inline std::vector<unsigned char> GrabWindow(Display* display, Window window, unsigned width, unsigned height) {
    XSync(display, False);
    // A window that cannot be read raises an X error; the default handler would end the process.
    const auto previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    XImage* const image = XGetImage(display, window, 0, 0, width, height, AllPlanes, ZPixmap);
    XSync(display, False);
    XSetErrorHandler(previous);
    if (image == nullptr) {
        return {};
    }
    const auto shift = [](unsigned long mask) { return mask == 0 ? 0 : __builtin_ctzl(mask); };
    const int red = shift(image->red_mask), green = shift(image->green_mask), blue = shift(image->blue_mask);
    std::vector<unsigned char> rgb;
    rgb.reserve(std::size_t{width} * height * 3);
    for (unsigned y = 0; y < height; ++y) {
        for (unsigned x = 0; x < width; ++x) {
            const unsigned long pixel = XGetPixel(image, static_cast<int>(x), static_cast<int>(y));
            rgb.push_back(static_cast<unsigned char>((pixel & image->red_mask) >> red));
            rgb.push_back(static_cast<unsigned char>((pixel & image->green_mask) >> green));
            rgb.push_back(static_cast<unsigned char>((pixel & image->blue_mask) >> blue));
        }
    }
    XDestroyImage(image);
    return rgb;
}

} // namespace KqTest

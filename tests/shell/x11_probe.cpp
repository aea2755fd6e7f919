// A stand-in for the window manager and the eye in the shell's window tests, on the X display:
//   x11_probe mapped TITLE      prints 1 (viewable), 0 (not viewable) or none
//   x11_probe close TITLE       asks the window to close, as a title bar's close button does
//   x11_probe shot TITLE FILE   writes the window's pixels as PPM, prints the number of colours
//   x11_probe count TITLE RRGGBB  prints how many of the window's pixels have that colour
//   x11_probe dark TITLE        prints how many pixels are dark (each channel below 0x40)
//   x11_probe minsize TITLE     prints the minimum size the window asks of a window manager
//   x11_probe icon TITLE        prints the sizes of the window's icon images (_NET_WM_ICON) and,
//                               for each, how many of its pixels are opaque; or none
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

namespace {

Window find(Display* d, Window w, const std::string& title) {
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name) {
    bool match = title == name;
    XFree(name);
    if (match) return w;
  }
  Window root, parent, *kids = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, w, &root, &parent, &kids, &n)) return 0;
  Window found = 0;
  for (unsigned i = 0; i < n && !found; ++i) found = find(d, kids[i], title);
  if (kids) XFree(kids);
  return found;
}

}  // namespace

int probe(Display* d, int argc, char** argv);

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 3;
  int rc = probe(d, argc, argv);
  XCloseDisplay(d);
  return rc;
}

int probe(Display* d, int argc, char** argv) {
  // A window that is not mapped cannot be read: that is an answer, not a crash.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  const std::string cmd = argv[1];
  Window w = find(d, DefaultRootWindow(d), argv[2]);
  if (cmd == "mapped") {
    if (!w) {
      std::puts("none");
      return 0;
    }
    XWindowAttributes a;
    XGetWindowAttributes(d, w, &a);
    std::puts(a.map_state == IsViewable ? "1" : "0");
    return 0;
  }
  if (!w) return 4;
  if (cmd == "close") {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &e);
    XFlush(d);
    return 0;
  }
  if (cmd == "shot" && argc >= 4) {
    XWindowAttributes a;
    XGetWindowAttributes(d, w, &a);
    XImage* img = XGetImage(d, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
    if (!img) return 5;
    FILE* f = std::fopen(argv[3], "wb");
    std::fprintf(f, "P6\n%d %d\n255\n", a.width, a.height);
    std::set<unsigned long> colours;
    for (int y = 0; y < a.height; ++y) {
      for (int x = 0; x < a.width; ++x) {
        unsigned long p = XGetPixel(img, x, y);
        colours.insert(p);
        unsigned char rgb[3] = {static_cast<unsigned char>((p >> 16) & 0xff),
                                static_cast<unsigned char>((p >> 8) & 0xff),
                                static_cast<unsigned char>(p & 0xff)};
        std::fwrite(rgb, 1, 3, f);
      }
    }
    std::fclose(f);
    std::printf("%zu\n", colours.size());
    XDestroyImage(img);
    return 0;
  }
  if ((cmd == "count" && argc >= 4) || cmd == "dark") {
    const bool dark = cmd == "dark";
    const unsigned long want = dark ? 0 : std::strtoul(argv[3], nullptr, 16);
    XWindowAttributes a;
    XGetWindowAttributes(d, w, &a);
    XImage* img = XGetImage(d, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
    if (!img) return 5;
    long n = 0;
    for (int y = 0; y < a.height; ++y) {
      for (int x = 0; x < a.width; ++x) {
        const unsigned long p = XGetPixel(img, x, y) & 0xffffff;
        n += dark ? ((p >> 16) < 0x40 && ((p >> 8) & 0xff) < 0x40 && (p & 0xff) < 0x40) : p == want;
      }
    }
    std::printf("%ld\n", n);
    XDestroyImage(img);
    return 0;
  }
  if (cmd == "icon") {
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_ICON", False), 0, 1 << 22, False, XA_CARDINAL, &type,
                           &format, &n, &after, &data) != Success ||
        type != XA_CARDINAL || format != 32 || n == 0) {
      if (data) XFree(data);
      std::puts("none");
      return 0;
    }
    // 32-bit items arrive as longs: width, height, then width x height ARGB pixels, repeated
    const unsigned long* v = reinterpret_cast<const unsigned long*>(data);
    std::string out;
    for (unsigned long i = 0; i + 2 <= n;) {
      const unsigned long iw = v[i], ih = v[i + 1];
      if (iw == 0 || ih == 0 || iw * ih > n - i - 2) break;
      unsigned long opaque = 0;
      for (unsigned long k = 0; k < iw * ih; ++k) opaque += (v[i + 2 + k] >> 24 & 0xff) == 0xff;
      out += (out.empty() ? "" : " ") + std::to_string(iw) + "x" + std::to_string(ih) + ":" + std::to_string(opaque);
      i += 2 + iw * ih;
    }
    XFree(data);
    std::puts(out.empty() ? "none" : out.c_str());
    return 0;
  }
  if (cmd == "minsize") {
    XSizeHints hints{};
    long supplied = 0;
    if (!XGetWMNormalHints(d, w, &hints, &supplied) || !(hints.flags & PMinSize)) {
      std::puts("none");
      return 0;
    }
    std::printf("%dx%d\n", hints.min_width, hints.min_height);
    return 0;
  }
  return 2;
}

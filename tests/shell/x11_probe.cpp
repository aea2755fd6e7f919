// A stand-in for the window manager and the eye in the shell's window tests, on the X display:
//   x11_probe mapped TITLE      prints 1 (viewable), 0 (not viewable) or none
//   x11_probe close TITLE       asks the window to close, as a title bar's close button does
//   x11_probe shot TITLE FILE [bw]  writes the window's pixels (PNG when FILE ends in .png, else
//                               PPM), prints the number of colours; with bw in black and white,
//                               each pixel black when its brightness is below half, as a camera's
//                               code reader sees it (a code scaled to fit has grey edges that
//                               throw a reader of the raw pixels)
//   x11_probe find TITLE RRGGBB prints the box "X Y W H" of the largest patch of that colour in
//                               the window (pixels joined side by side), or none
//   x11_probe click TITLE X Y   moves the pointer to the window's point X,Y and clicks the left
//                               button, through the XTEST extension as a real mouse would
//   x11_probe count TITLE RRGGBB  prints how many of the window's pixels have that colour
//   x11_probe dark TITLE        prints how many pixels are dark (each channel below 0x40)
//   x11_probe minsize TITLE     prints the minimum size the window asks of a window manager
//   x11_probe drop TITLE URI    drags the URI (text/uri-list) from a window of its own onto the
//                               middle of the window, as a file manager or browser does (XDND),
//                               and prints "dropped", "refused" (the window did not take it) or
//                               "timeout"
//   x11_probe icon TITLE        prints the sizes of the window's icon images (_NET_WM_ICON) and,
//                               for each, how many of its pixels are opaque; or none
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <png.h>

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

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

// The window's pixels as 0xRRGGBB, row by row; empty when it cannot be read.
std::vector<unsigned long> pixels(Display* d, Window w, int& width, int& height) {
  XWindowAttributes a;
  XGetWindowAttributes(d, w, &a);
  XImage* img = XGetImage(d, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
  if (!img) return {};
  width = a.width, height = a.height;
  std::vector<unsigned long> out(static_cast<size_t>(width) * height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) out[static_cast<size_t>(y) * width + x] = XGetPixel(img, x, y) & 0xffffff;
  }
  XDestroyImage(img);
  return out;
}

bool write_png(const char* file, const std::vector<unsigned long>& px, int width, int height) {
  // Made before the setjmp: libpng's error jump must not skip a destructor.
  std::vector<unsigned char> row(static_cast<size_t>(width) * 3);
  FILE* f = std::fopen(file, "wb");
  if (!f) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    return false;
  }
  png_init_io(png, f);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const unsigned long p = px[static_cast<size_t>(y) * width + x];
      row[x * 3] = (p >> 16) & 0xff, row[x * 3 + 1] = (p >> 8) & 0xff, row[x * 3 + 2] = p & 0xff;
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return std::fclose(f) == 0;
}

// The source side of XDND with an unmapped window of its own: enter, one position at the
// target's middle, and the drop once the target says it takes it; the data is handed over
// whenever the target asks for the selection.
int drop(Display* d, Window target, const std::string& list) {
  auto atom = [d](const char* name) { return XInternAtom(d, name, False); };
  const Atom aware = atom("XdndAware"), enter = atom("XdndEnter"), position = atom("XdndPosition"),
             status = atom("XdndStatus"), drop_msg = atom("XdndDrop"), finished = atom("XdndFinished"),
             leave = atom("XdndLeave"), selection = atom("XdndSelection"), copy = atom("XdndActionCopy"),
             uris = atom("text/uri-list"), targets = atom("TARGETS");
  Atom type = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, target, aware, 0, 1, False, XA_ATOM, &type, &format, &n, &after, &data) != Success ||
      n == 0) {
    if (data) XFree(data);
    std::puts("refused");
    return 0;
  }
  const long version = std::min<long>(5, static_cast<long>(*reinterpret_cast<unsigned long*>(data)));
  XFree(data);
  const Window root = DefaultRootWindow(d);
  const Window source = XCreateSimpleWindow(d, root, 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(d, selection, source, CurrentTime);
  XWindowAttributes a;
  XGetWindowAttributes(d, target, &a);
  int rx = 0, ry = 0;
  Window child;
  XTranslateCoordinates(d, target, root, a.width / 2, a.height / 2, &rx, &ry, &child);
  auto send = [&](Atom message, long l1, long l2, long l3, long l4) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.display = d;
    e.xclient.window = target;
    e.xclient.message_type = message;
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(source);
    e.xclient.data.l[1] = l1, e.xclient.data.l[2] = l2, e.xclient.data.l[3] = l3, e.xclient.data.l[4] = l4;
    XSendEvent(d, target, False, NoEventMask, &e);
    XFlush(d);
  };
  send(enter, version << 24, static_cast<long>(uris), 0, 0);
  send(position, 0, (static_cast<long>(rx) << 16) | ry, CurrentTime, static_cast<long>(copy));
  // A target may answer "no" until it has read the data: it is asked again for a few seconds.
  bool dropped = false;
  const auto start = std::chrono::steady_clock::now();
  auto asked = start;
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
    if (!XPending(d)) {
      pollfd p{ConnectionNumber(d), POLLIN, 0};
      poll(&p, 1, 100);
      const auto now = std::chrono::steady_clock::now();
      if (!dropped && now - asked > std::chrono::milliseconds(300)) {
        if (now - start > std::chrono::seconds(4)) {
          send(leave, 0, 0, 0, 0);
          std::puts("refused");
          return 0;
        }
        send(position, 0, (static_cast<long>(rx) << 16) | ry, CurrentTime, static_cast<long>(copy));
        asked = now;
      }
      continue;
    }
    XEvent e;
    XNextEvent(d, &e);
    if (e.type == SelectionRequest && e.xselectionrequest.selection == selection) {
      const XSelectionRequestEvent& r = e.xselectionrequest;
      XEvent reply{};
      reply.xselection.type = SelectionNotify;
      reply.xselection.display = d;
      reply.xselection.requestor = r.requestor;
      reply.xselection.selection = r.selection;
      reply.xselection.target = r.target;
      reply.xselection.time = r.time;
      reply.xselection.property = r.property == None ? r.target : r.property;
      if (r.target == uris) {
        XChangeProperty(d, r.requestor, reply.xselection.property, uris, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
      } else if (r.target == targets) {
        const Atom offered[2] = {targets, uris};
        XChangeProperty(d, r.requestor, reply.xselection.property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(offered), 2);
      } else {
        reply.xselection.property = None;
      }
      XSendEvent(d, r.requestor, False, NoEventMask, &reply);
      XFlush(d);
    } else if (e.type == ClientMessage && e.xclient.message_type == status && !dropped &&
               (e.xclient.data.l[1] & 1)) {
      send(drop_msg, 0, CurrentTime, 0, 0);
      dropped = true;
    } else if (e.type == ClientMessage && e.xclient.message_type == finished) {
      std::puts("dropped");
      return 0;
    }
  }
  std::puts("timeout");
  return 9;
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
    int width = 0, height = 0;
    auto px = pixels(d, w, width, height);
    if (px.empty()) return 5;
    if (argc >= 5 && std::strcmp(argv[4], "bw") == 0) {
      for (unsigned long& p : px) {
        const unsigned long luma = (((p >> 16) & 0xff) * 299 + ((p >> 8) & 0xff) * 587 + (p & 0xff) * 114) / 1000;
        p = luma < 0x80 ? 0 : 0xffffff;
      }
    }
    const std::string file = argv[3];
    if (file.size() > 4 && file.compare(file.size() - 4, 4, ".png") == 0) {
      if (!write_png(argv[3], px, width, height)) return 6;
    } else {
      FILE* f = std::fopen(argv[3], "wb");
      if (!f) return 6;
      std::fprintf(f, "P6\n%d %d\n255\n", width, height);
      for (unsigned long p : px) {
        unsigned char rgb[3] = {static_cast<unsigned char>((p >> 16) & 0xff),
                                static_cast<unsigned char>((p >> 8) & 0xff), static_cast<unsigned char>(p & 0xff)};
        std::fwrite(rgb, 1, 3, f);
      }
      std::fclose(f);
    }
    std::printf("%zu\n", std::set<unsigned long>(px.begin(), px.end()).size());
    return 0;
  }
  if (cmd == "find" && argc >= 4) {
    const unsigned long want = std::strtoul(argv[3], nullptr, 16);
    int width = 0, height = 0;
    const auto px = pixels(d, w, width, height);
    if (px.empty()) return 5;
    // Flood fill each patch of the colour; the largest one by pixel count wins.
    std::vector<char> seen(px.size(), 0);
    std::vector<size_t> stack;
    long best = 0;
    int bx0 = 0, by0 = 0, bx1 = 0, by1 = 0;
    for (size_t start = 0; start < px.size(); ++start) {
      if (seen[start] || px[start] != want) continue;
      long n = 0;
      int x0 = width, y0 = height, x1 = -1, y1 = -1;
      seen[start] = 1;
      stack.assign(1, start);
      while (!stack.empty()) {
        const size_t i = stack.back();
        stack.pop_back();
        const int x = static_cast<int>(i % width), y = static_cast<int>(i / width);
        ++n;
        x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
        const size_t next[4] = {x > 0 ? i - 1 : i, x + 1 < width ? i + 1 : i, y > 0 ? i - width : i,
                                y + 1 < height ? i + width : i};
        for (size_t j : next) {
          if (!seen[j] && px[j] == want) seen[j] = 1, stack.push_back(j);
        }
      }
      if (n > best) best = n, bx0 = x0, by0 = y0, bx1 = x1, by1 = y1;
    }
    if (best == 0) {
      std::puts("none");
      return 0;
    }
    std::printf("%d %d %d %d\n", bx0, by0, bx1 - bx0 + 1, by1 - by0 + 1);
    return 0;
  }
  if (cmd == "click" && argc >= 5) {
    int ev = 0, err = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(d, &ev, &err, &major, &minor)) return 7;
    int rx = 0, ry = 0;
    Window child;
    XTranslateCoordinates(d, w, DefaultRootWindow(d), std::atoi(argv[3]), std::atoi(argv[4]), &rx, &ry, &child);
    XTestFakeMotionEvent(d, DefaultScreen(d), rx, ry, CurrentTime);
    XSync(d, False);
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XTestFakeButtonEvent(d, 1, False, 30);
    XSync(d, False);
    return 0;
  }
  if ((cmd == "count" && argc >= 4) || cmd == "dark") {
    const bool dark = cmd == "dark";
    const unsigned long want = dark ? 0 : std::strtoul(argv[3], nullptr, 16);
    int width = 0, height = 0;
    const auto px = pixels(d, w, width, height);
    if (px.empty()) return 5;
    long n = 0;
    for (unsigned long p : px) n += dark ? ((p >> 16) < 0x40 && ((p >> 8) & 0xff) < 0x40 && (p & 0xff) < 0x40) : p == want;
    std::printf("%ld\n", n);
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
  if (cmd == "drop" && argc >= 4) return drop(d, w, std::string(argv[3]) + "\r\n");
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

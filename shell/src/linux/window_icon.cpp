/*
 * Turns embedded PNG images into a window icon list with one image per wanted size. icon_images()
 * decodes them, keeps the square ones, sorts them by width and picks or scales one for each size;
 * set_window_icon() gives the result to GTK as default and window list, then drops its references.
 */
#include "window_icon.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>

#include <algorithm>

namespace shell {

std::vector<GdkPixbuf*> icon_images(const EmbeddedPng* pngs, unsigned count, const std::vector<int>& sizes) {
  std::vector<GdkPixbuf*> shipped;
  for (unsigned i = 0; i < count; ++i) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) continue;
    bool ok = gdk_pixbuf_loader_write(loader, pngs[i].bytes, pngs[i].size, nullptr);
    // The loader has to be closed before its release even after a failed write, so close() stands
    // first in the condition.
    ok = gdk_pixbuf_loader_close(loader, nullptr) && ok;
    GdkPixbuf* p = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    // The loader owns the pixbuf; the extra reference keeps it past the unref below.
    if (p && gdk_pixbuf_get_width(p) == gdk_pixbuf_get_height(p)) shipped.push_back(GDK_PIXBUF(g_object_ref(p)));
    g_object_unref(loader);
  }
  std::vector<GdkPixbuf*> out;
  if (shipped.empty()) return out;
  std::sort(shipped.begin(), shipped.end(),
            [](GdkPixbuf* a, GdkPixbuf* b) { return gdk_pixbuf_get_width(a) < gdk_pixbuf_get_width(b); });
  // With 32 and 256 shipped, 48 is scaled down from 256, while 512 would be scaled up from it.
  for (int size : sizes) {
    // the smallest shipped image at least this large, else the largest there is
    auto it = std::find_if(shipped.begin(), shipped.end(), [size](GdkPixbuf* p) { return gdk_pixbuf_get_width(p) >= size; });
    GdkPixbuf* from = it != shipped.end() ? *it : shipped.back();
    out.push_back(gdk_pixbuf_get_width(from) == size ? GDK_PIXBUF(g_object_ref(from))
                                                      : gdk_pixbuf_scale_simple(from, size, size, GDK_INTERP_HYPER));
  }
  for (GdkPixbuf* p : shipped) g_object_unref(p);
  return out;
}

bool set_window_icon(GtkWindow* window) {
  std::vector<GdkPixbuf*> images = icon_images(kWindowIconPngs, kWindowIconPngCount, kWindowIconSizes);
  if (images.empty()) return false;
  GList* list = nullptr;
  for (GdkPixbuf* p : images) list = g_list_append(list, p);
  gtk_window_set_default_icon_list(list);
  gtk_window_set_icon_list(window, list);
  g_list_free_full(list, g_object_unref);
  return true;
}

}  // namespace shell

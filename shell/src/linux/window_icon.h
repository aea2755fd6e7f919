// The window's icon, from the PNG images shipped with the shell (compiled in), at every size a
// desktop asks for: the shipped image of that size, else the next larger one scaled down.
#pragma once

#include <vector>

typedef struct _GdkPixbuf GdkPixbuf;
typedef struct _GtkWindow GtkWindow;

namespace shell {

struct EmbeddedPng {
  const unsigned char* bytes;
  unsigned size;
};

extern const EmbeddedPng kWindowIconPngs[];
extern const unsigned kWindowIconPngCount;

// The sizes handed to the desktop.
inline const std::vector<int> kWindowIconSizes = {16, 22, 24, 32, 48, 64, 128, 256};

// One square image per size of `sizes` (references owned by the caller), from the decodable
// images of `pngs`; an empty list when none decodes.
std::vector<GdkPixbuf*> icon_images(const EmbeddedPng* pngs, unsigned count, const std::vector<int>& sizes);

// The icon list of the window and the default of every later window (the question box, the
// file dialogs); false when no shipped image decodes.
bool set_window_icon(GtkWindow* window);

}  // namespace shell

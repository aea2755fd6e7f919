// File dialogs shown on the GTK main loop; the asking thread waits for the user's answer while
// the loop keeps running.
#pragma once

#include "core/shell_app.h"

namespace shell {

class GtkDialogs : public DialogBackend {
 public:
  std::optional<std::vector<std::string>> open(bool multiple,
                                               const std::vector<FileFilter>& filters) override;
  std::optional<std::string> save(const std::optional<std::string>& suggested_name,
                                  const std::vector<FileFilter>& filters) override;
};

}  // namespace shell

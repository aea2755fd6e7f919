/*
 * Registers the document channels on the App, each with what notYet returns for its name.
 */
#include "docs.h"

#include "app.h"

namespace kvt {

void registerDocs(App& app) {
  for (const char* n : {"docs:list", "docs:add", "docs:addText", "docs:setActive", "docs:delete", "docs:search",
                        "docs:text"})
    app.on(n, notYet(n));
}

}  // namespace kvt

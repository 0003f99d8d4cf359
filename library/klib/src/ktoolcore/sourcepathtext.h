// Paths that a source scene names (texture images, settings files, external scenes) are written by
// content tools, some of which do not write UTF-8: such a path is refused by its owner before the path
// rules meet it.
#pragma once

namespace KTC {

// Ends the run when the path holds bytes that are not well-formed UTF-8 (where the path rules would
// stop), naming the owner (kind and name), what the path is for and the path with its bytes outside
// ASCII escaped from the first bad one on; true when the path can be read.
bool CheckPathText(const char* kind, const char* owner, const char* what, const char* path);

} // namespace KTC

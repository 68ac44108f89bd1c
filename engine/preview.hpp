// The one-frame preview of a clip's vertical layout.
#pragma once

namespace preview {

// Where in a clip of `duration` seconds the preview's excerpt (and its still)
// begins: at 35% of the clip, never later than 9 seconds before its end.
double excerpt_start(double duration);

}  // namespace preview

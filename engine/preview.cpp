#include "engine/preview.hpp"

#include <algorithm>

namespace preview {

double excerpt_start(double duration) { return std::min(std::max(duration - 9, 0.0), std::max(0.35 * duration, 0.0)); }

}  // namespace preview

// Placeholder until the run sequence lands.
#include "driver/run.hpp"

namespace kovrant {
int command_main(int, char**) { return 255; }
}  // namespace kovrant

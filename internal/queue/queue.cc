// Queue is a header-only template; this unit gives the package its library.
#include "internal/queue/queue.h"

#include "acp/wire.h"

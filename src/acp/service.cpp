#include "acp/service.h"

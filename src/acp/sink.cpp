#include "acp/sink.h"

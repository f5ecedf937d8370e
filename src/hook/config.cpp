#include "hook/config.h"

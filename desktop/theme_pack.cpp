#include "desktop/theme_pack.h"

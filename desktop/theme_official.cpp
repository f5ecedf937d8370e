#include "desktop/theme_official.h"

#include "desktop/theme_image.h"

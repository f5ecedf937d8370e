// TEMPORARY: the front end's bundle handler, until the front end lands.
#pragma once

#include "desktop/assets.h"

namespace kestovan::desktop {

AssetHandler BundleAssetHandler();

}  // namespace kestovan::desktop

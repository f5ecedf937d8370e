// TEMPORARY stand-in for the front end's bundle: a fixture page that speaks the page <-> shell
// protocol.
#pragma once

#include "desktop/assets.h"

namespace kestovan::desktop {

AssetHandler BundleAssetHandler();

}  // namespace kestovan::desktop

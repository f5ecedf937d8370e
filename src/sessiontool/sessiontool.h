#pragma once

// The session tools (being built).

namespace kestovan::sessiontool {}

#pragma once

// History search over saved conversations (being built).

namespace kestovan::history {}

// The session service behind Serve: the method table, the registry of live sessions, prompt
// turns and the opening of sessions.
#pragma once

#include "acp/acp.h"
#include "acp/conn.h"
#include "acp/sink.h"
#include "acp/wire.h"

// The built-in skills shipped with the program.
#include "skill/store.h"

namespace kestovan::skill {

std::vector<Skill> builtinSkills() { return {}; }

}  // namespace kestovan::skill

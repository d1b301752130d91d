// Compilers jump over the code of an if with S_CBRANCH_EXECZ when no lane of the wave enters it.
// The jump only saves time where that code does nothing for a wave without active lanes: then the
// wave may just as well run it, and needs no decision that sees all its lanes.
#pragma once

#include "common/types.h"

namespace Shader::Gcn {

class CFG;

/// Makes each S_CBRANCH_EXECZ of `cfg` fall through when the code it skips does nothing for a
/// wave whose EXEC is zero: every path from the fall-through reaches the branch target (loops on
/// the way repeat only on S_CBRANCH_EXECNZ); EXEC stays zero on them (each value written to it is
/// made from EXEC or from masks made from it while it was zero); the code outside EXEC-guarded
/// blocks has no effect but register writes and writes no VGPR lane (V_WRITELANE_B32), and no
/// scalar register, SCC, VCC or M0 it writes is read after the target before being written again.
/// Reads the translated IR of the blocks (before SSA form, before their edges are linked): the
/// branch's condition reference becomes Void. Returns how many branches now fall through.
u32 DropExecSkipsOfNothing(CFG& cfg);

} // namespace Shader::Gcn

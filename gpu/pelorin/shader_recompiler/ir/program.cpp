#include "shader_recompiler/ir/program.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "common/io_file.h"
#include "shim/common/assert.h"

namespace Shader::IR {

namespace {

/// The program's text and, when asked, its syntax list under the same numbers.
std::string DumpText(const Program& program, std::string* syntax_list) {
    std::map<const Block*, std::size_t> block_to_index;
    std::map<const Inst*, std::size_t> inst_to_index;
    std::size_t index = 0;
    for (const Block* const block : program.blocks) {
        if (block_to_index.try_emplace(block, index).second) {
            ++index;
        }
    }
    std::string ret;
    for (const Block* const block : program.blocks) {
        ret += DumpBlock(*block, block_to_index, inst_to_index, index);
        ret += '\n';
    }
    if (syntax_list != nullptr) {
        for (const AbstractSyntaxNode& node : program.syntax_list) {
            *syntax_list += DumpASLNode(node, block_to_index, inst_to_index);
            *syntax_list += '\n';
        }
    }
    return ret;
}

} // namespace

std::string DumpProgram(const Program& program) {
    return DumpText(program, nullptr);
}

std::string DumpSyntaxList(const Program& program) {
    std::string syntax_list;
    DumpText(program, &syntax_list);
    return syntax_list;
}

void WriteDumpFile(const std::filesystem::path& folder, const std::string& name, std::string_view text) {
    std::error_code ignored;
    std::filesystem::create_directories(folder.parent_path(), ignored);
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
        ASSERT_MSG(false, "Failed to write to file, error = {}", std::strerror(errno));
    }
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ASSERT_MSG(dir >= 0, "Failed to write to file, error = {}", std::strerror(errno));
    const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    const int open_error = errno;
    ::close(dir);
    ASSERT_MSG(fd >= 0, "Failed to write to file, error = {}", std::strerror(open_error));
    // Reopened through the descriptor's own name, which names the file just checked.
    Common::FS::IOFile file{std::filesystem::path{fmt::format("/proc/self/fd/{}", fd)},
                            Common::FS::FileAccessMode::Write, Common::FS::FileType::TextFile,
                            Common::FS::FileShareFlag::ShareReadOnly};
    ::close(fd);
    ASSERT_MSG(file.IsOpen(), "Failed to write to file, error = {}", std::strerror(errno));
    file.WriteSpan(text);
}

} // namespace Shader::IR

// The guest kernel's asynchronous I/O context, run by the kernel service thread (kernel.h).
// Work scheduled on it must be followed by Libraries::Kernel::KernelSignalRequest(); its
// completion handlers run on "kq:kernel_service".
#pragma once

#include <boost/asio/io_context.hpp>

namespace Libraries::Kernel {

// Lives for the whole process (never destroyed).
extern boost::asio::io_context& io_context;

} // namespace Libraries::Kernel

#pragma once
// Which failures of accept() leave the listener usable.
#include <boost/system/error_code.hpp>

namespace http {

// True for a failure that concerns one connection or a passing shortage, after which the listener is
// still good and accepting again is right; false for one that means the listener itself is gone.
//
// Linux hands the errors already pending on a new TCP connection back from accept() itself (a peer that
// reset or aborted before it was taken, a route that went down, a firewall's refusal): those say nothing
// about the listener, and accept(2) asks callers to treat them as "try again". Running out of
// descriptors, buffers or memory usually passes once connections close.
inline bool acceptErrorIsTransient(const boost::system::error_code& ec) {
  namespace errc = boost::system::errc;
  return ec == errc::too_many_files_open || ec == errc::too_many_files_open_in_system ||
         ec == errc::no_buffer_space || ec == errc::not_enough_memory || ec == errc::connection_aborted ||
         ec == errc::connection_reset || ec == errc::resource_unavailable_try_again ||
         ec == errc::operation_would_block || ec == errc::interrupted || ec == errc::protocol_error ||
         ec == errc::no_protocol_option || ec == errc::network_down || ec == errc::network_unreachable ||
         ec == errc::host_unreachable || ec == errc::operation_not_supported || ec == errc::operation_not_permitted ||
         ec == errc::timed_out;
}

}  // namespace http

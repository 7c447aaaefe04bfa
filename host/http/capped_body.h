#pragma once
// The body type of the server's request parser: the first `keep` bytes of a request body are kept, the
// rest is read and dropped (`truncated` tells), so that a client is never cut off in mid-send and no
// client can make the server buffer without end. A declared Content-Length is only a hint: never more
// than `keep` bytes are reserved for it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>  // before Asio: its coroutine header uses std::exchange without including it

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>

namespace http {

struct CappedBody {
  struct value_type {
    std::string data;
    std::size_t keep = 0;
    bool truncated = false;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& v) : v_(v) {}

    void init(const boost::optional<std::uint64_t>& length, boost::system::error_code& ec) {
      ec = {};
      if (length) v_.data.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, v_.keep)));
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
      ec = {};
      std::size_t total = 0;
      for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
           ++it) {
        boost::asio::const_buffer b = *it;
        total += b.size();
        std::size_t room = v_.keep - std::min(v_.keep, v_.data.size());
        std::size_t take = std::min(room, b.size());
        v_.data.append(static_cast<const char*>(b.data()), take);
        if (take < b.size()) v_.truncated = true;
      }
      return total;
    }

    void finish(boost::system::error_code& ec) { ec = {}; }

   private:
    value_type& v_;
  };
};

}  // namespace http

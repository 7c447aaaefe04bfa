#pragma once
// The body type of the server's request parser: it keeps the first `keep` bytes of a request body and
// reads no further. When more of the body is on its way (more bytes arrived, or the declared length says
// so), it sets `truncated` and ends the read with http::error::body_limit, so that the server handles the
// request with what it has instead of reading, or waiting for, bytes that nothing would use. A declared
// Content-Length is only a hint: memory grows with the bytes that arrive, never ahead of them.
//
// `keep` is read as the bytes arrive, so the server may set it once the header is in and the route known.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>  // before Asio: its coroutine header uses std::exchange without including it

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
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
      declared_ = length;
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
      ec = {};
      std::size_t used = 0;
      for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
           ++it) {
        boost::asio::const_buffer b = *it;
        std::size_t room = v_.keep - std::min(v_.keep, v_.data.size());
        std::size_t take = std::min(room, b.size());
        v_.data.append(static_cast<const char*>(b.data()), take);
        used += take;
        if (take < b.size()) return cut(ec, used);
      }
      // Everything that can be used is in, and the declared length says that more would follow.
      if (v_.data.size() >= v_.keep && declared_ && *declared_ > v_.keep) return cut(ec, used);
      return used;
    }

    void finish(boost::system::error_code& ec) { ec = {}; }

   private:
    std::size_t cut(boost::system::error_code& ec, std::size_t used) {
      v_.truncated = true;
      ec = boost::beast::http::error::body_limit;
      return used;
    }

    value_type& v_;
    boost::optional<std::uint64_t> declared_;
  };
};

}  // namespace http

#pragma once
// One model link of a turn: fetched over https with its redirects followed and tested here,
// streamed to a temporary file in the downloads folder while it is hashed and sniffed, stored
// under "downloads/<16 hex digits of its SHA-256>/<stem>.<ext>" and then taken in as a file.
// Every outcome is recorded in the intake state; nothing is thrown at the caller.
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/url/url_view.hpp>

#include "assistant/intake/state.hpp"

namespace assistant::download {

boost::asio::awaitable<void> download_link(std::string_view link_text, boost::urls::url_view url,
                                           const intake::IntakeContext& context,
                                           intake::IntakeState& state);

}  // namespace assistant::download

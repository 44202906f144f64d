// What a connection to the single-instance port may send: any bytes, of which the listener reads
// at most its limit. Only the four bytes "SHOW", wherever they stand in what was read, ask for the
// window. The referee never searches for "SHOW" itself: it checks laws that any right reading
// obeys, on the input and on copies of it changed in known ways.
#include <algorithm>
#include <string>

#include "corvane_skyloom/single_instance.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  using namespace corvane_skyloom;
  using single_instance::READ_LIMIT;
  const std::string_view sent(reinterpret_cast<const char*>(bytes), size);
  const std::string_view read = sent.substr(0, READ_LIMIT);
  const bool shows = is_show_request(read);

  // Cut anywhere: a request lies on one side, or across the cut within three bytes of it.
  const std::size_t cut = size == 0 ? 0 : bytes[0] % (read.size() + 1);
  const std::string_view left = read.substr(0, cut);
  const std::string_view right = read.substr(cut);
  const std::string across =
      std::string(left.substr(left.size() - std::min<std::size_t>(3, left.size()))) +
      std::string(right.substr(0, 3));
  skyloom_fuzz::require(
      shows == (is_show_request(left) || is_show_request(right) || is_show_request(across)),
      "a request was judged differently in two pieces");

  // Four bytes or fewer hold a request only when they are the request.
  if (read.size() <= SHOW_MESSAGE.size()) {
    skyloom_fuzz::require(shows == (read == SHOW_MESSAGE), "a short message was misread");
  }

  // Without an upper-case S nothing asks for the window: the match is exact and case-sensitive.
  std::string lowered(read);
  std::replace(lowered.begin(), lowered.end(), 'S', 's');
  skyloom_fuzz::require(!is_show_request(lowered), "a request was read without its S");

  // The request written over the bytes anywhere in what is read is always heard.
  const std::size_t at = size == 0 ? 0 : bytes[size - 1] % (READ_LIMIT - SHOW_MESSAGE.size() + 1);
  std::string planted(read);
  planted.resize(std::max(planted.size(), at + SHOW_MESSAGE.size()), '\0');
  planted.replace(at, SHOW_MESSAGE.size(), SHOW_MESSAGE);
  skyloom_fuzz::require(is_show_request(planted), "a request was missed", planted);
  return 0;
}

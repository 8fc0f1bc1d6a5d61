// The NATS subjects that busport's topics and reply inboxes travel on.
//
// Internal to busport::nats (compiled into its tests). A topic is any byte
// string; a NATS subject is a restricted text that the C client writes into
// its protocol lines unchecked, so a raw topic with a space or CR/LF in it
// would inject protocol. Every topic is therefore escaped into one subject
// token under the library's own prefix:
//
//   "busport.t." + escaped topic    bytes [A-Za-z0-9-/] stay, every other byte
//                                   becomes '_' and two upper-case hex digits;
//                                   the empty topic is the lone token "_"
//   "busport.h." + hash             a topic whose escaped subject would pass
//                                   kMaxEscapedSubjectBytes: the server drops
//                                   a connection for good over a control line
//                                   past its limit (4 KiB by default)
//   "busport.r." + token            a dispatcher's reply inbox
//
// The escaped form is reversible and its decoding strict (only the one
// spelling that escaping produces decodes), so a subject names exactly one
// topic. A hashed subject does not; the message carries its exact topic, and
// a receiver checks that the topic maps to the subject it came on.
//
// Thread safety: pure functions.
#ifndef BUSPORT_NATS_DETAIL_NATSSUBJECTS_H
#define BUSPORT_NATS_DETAIL_NATSSUBJECTS_H

#include <cstddef>
#include <string>
#include <string_view>

namespace busport {
namespace detail {

// The longest escaped subject; longer ones are hashed.
constexpr std::size_t kMaxEscapedSubjectBytes = 1024;

// The subject that `topic` travels on.
std::string subjectForTopic(std::string_view topic);

// True when `topic` travels on `subject` (subjectForTopic(topic) ==
// subject), found without building the subject: every message arriving is
// checked so.
bool travelsOn(std::string_view topic, std::string_view subject);

// True when `subject` is a hashed one: the only kind that several topics
// can travel on.
bool isHashedSubject(std::string_view subject);

// The topic whose escaped subject is `subject`; false for anything else
// (another prefix, a hashed subject, a spelling escaping does not produce).
bool topicForSubject(std::string_view subject, std::string& topic);

// Topics that start with "target://" are reply topics: they are never
// subscribed on NATS; a reply travels to the inbox of the requester instead.
bool isReplyTopic(std::string_view topic);

// The inbox subject of a dispatcher named by `token` ([A-Za-z0-9-], 1 to 64
// bytes, such as an identifier's text).
std::string inboxSubject(std::string_view token);

// True when `subject` has the form inboxSubject gives.
bool isInboxSubject(std::string_view subject);

// `text` with every byte outside printable ASCII written as \xHH, and cut to
// about `limit` bytes, for log lines: topics and type names come from peers.
std::string printableText(std::string_view text, std::size_t limit = 200);

}  // namespace detail
}  // namespace busport

#endif  // BUSPORT_NATS_DETAIL_NATSSUBJECTS_H

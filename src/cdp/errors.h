// The driver's fixed errors.
//
// Each is a sentinel recognised with base::Is through any number of wrapping
// layers. (The error form of a failed command, "<message> (<code>)", is
// CdpError in message.h.) Thread-safe (immutable).
#pragma once

#include "base/error.h"

namespace pixtrand::cdp {

// "invalid context": no usable driver context or command executor in a scope.
extern const base::Error ErrInvalidContext;
// "invalid target": a page action ran with an executor that is not a Target.
extern const base::Error ErrInvalidTarget;
// "channel closed": a queue the operation waited on was closed.
extern const base::Error ErrChannelClosed;
// "invalid websocket message": a frame other than text, ping or close.
extern const base::Error ErrInvalidWebsocketMessage;
// "encountered an undefined value" / "encountered a null value".
extern const base::Error ErrUndefinedValue;
extern const base::Error ErrNullValue;
// "EOF": the browser closed the WebSocket (close frame or end of stream).
extern const base::Error ErrEndOfStream;
// Wrapped by every error made from a reply's `error` member.
extern const base::Error ErrCommandFailed;
// Wrapped by every JSON syntax error (malformed input, as opposed to
// well-formed input of the wrong shape).
extern const base::Error ErrJSONSyntax;
// "websocket message too large": an incoming message above the transport's
// ceiling (Conn::kMaxMessageSize); the connection fails.
extern const base::Error ErrMessageTooLarge;

}  // namespace pixtrand::cdp

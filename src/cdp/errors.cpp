/*
 * Defines the driver's fixed errors, one object each for the whole program. The header must be
 * included here: its extern declarations give these const objects external linkage, which a const
 * at namespace scope would otherwise lack.
 */
#include "cdp/errors.h"

namespace pixtrand::cdp {

const base::Error ErrInvalidContext = base::Error::New("invalid context");
const base::Error ErrInvalidTarget = base::Error::New("invalid target");
const base::Error ErrChannelClosed = base::Error::New("channel closed");
const base::Error ErrInvalidWebsocketMessage = base::Error::New("invalid websocket message");
const base::Error ErrUndefinedValue = base::Error::New("encountered an undefined value");
const base::Error ErrNullValue = base::Error::New("encountered a null value");
const base::Error ErrEndOfStream = base::Error::New("EOF");
const base::Error ErrCommandFailed = base::Error::New("command failed");
const base::Error ErrJSONSyntax = base::Error::New("json syntax error");
const base::Error ErrMessageTooLarge = base::Error::New("websocket message too large");

}  // namespace pixtrand::cdp

#pragma once

// The message id that the amt_exchange target checks replies against, drawn
// as the program draws one: 32 lowercase hex digits. A reply names it after
// "uuid:", which the reply check adds itself.
inline constexpr char kFuzzMessageId[] = "0123456789abcdef0123456789abcdef";

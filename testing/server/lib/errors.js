'use strict';
// Server errors as the client reads them: the first GraphQL error carries
// "CODE --- text" in extensions.message, and optionally a reason; a reason or
// message holding "#logout" tells the client to sign out.

class ApiError extends Error {
  constructor(code, text, { reason } = {}) {
    super(`${code} --- ${text}`);
    this.code = code;
    this.reason = reason;
  }

  toGraphQL() {
    const extensions = { code: this.code, message: this.message };
    if (this.reason !== undefined) extensions.reason = this.reason;
    return { message: this.message, extensions };
  }
}

// Every error the server answers on its own, in one place.
const Errors = {
  notSignedIn: () => new ApiError('AUTH 001', 'Not authenticated', { reason: '#logout' }),
  tokenExpired: () => new ApiError('AUTH 002', 'Access token expired'),
  deviceRequired: () => new ApiError('AUTH 003', 'This operation needs a device token'),
  invalidRefresh: () => new ApiError('AUTH 004', 'Invalid refresh token', { reason: '#logout' }),
  badCredentials: () => new ApiError('User 002', 'Invalid email or password'),
  badResetCode: () => new ApiError('User 003', 'Invalid or expired verification code'),
  tooManyAttempts: () => new ApiError('User 005', 'Too many attempts. Please try again later.'),
  deviceNotFound: () => new ApiError('DEVICE 001', 'Could not find that device.'),
  noPreKeys: () => new ApiError('PREKEY 001', 'No pre-keys available for that device'),
  eventNotFound: () => new ApiError('EVENT 001', 'Could not find event'),
  conversationNotFound: () => new ApiError('CONVERSATION 001', 'Could not find conversation'),
  notAdmin: () => new ApiError('CONVERSATION 002', 'Only an administrator of the group may do that'),
  wrongConversationType: () => new ApiError('CONVERSATION 003', 'Wrong conversation type for this operation'),
  badParticipants: (text) => new ApiError('CONVERSATION 004', text),
  groupTooLarge: (text) => new ApiError('CONVERSATION 005', text),
  userNotFound: () => new ApiError('USER 004', 'Could not find that user'),
  badInput: (text) => new ApiError('INPUT 001', text),
  messageIdTaken: () => new ApiError('MESSAGE 001', 'That message id belongs to another sender'),
  blobNotFound: () => new ApiError('BLOB 001', 'Could not find that blob'),
  notAvailable: () => new ApiError('SERVER 501', 'Not available on the local server'),
};

module.exports = { ApiError, Errors };

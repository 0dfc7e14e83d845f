// The prefixes of the two enrollment codes, as the native enrollment client reads them. They live
// only here; a journey in the real window proves they still match the native ones.
export const invitationCodePrefix = "tvi_inv_";
export const setupCodePrefix = "tvi_setup_";

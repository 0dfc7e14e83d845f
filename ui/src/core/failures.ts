// What a failed command shows: a failure that is a string is one complete sentence and is shown
// as it stands; anything else shows the fixed fallback of the screen family.

export const fallbacks = {
  runner: "The action could not be completed. Try again.",
  draft: "The action could not be completed. Your draft is retained.",
  releases: "The release action could not be completed. Your draft is retained.",
  repositories: "The repository operation could not finish. Try again.",
  invitationCheck: "Torvi could not check this invitation. Try again.",
  images: "The image action could not finish. Try again.",
} as const;

export type Family = keyof typeof fallbacks;

export const sentences = {
  startFailed: "Unable to load the desktop connection. Reopen Torvi to try again.",
  afterJoinFailed: "Connected. Reopen Torvi if the workspace does not appear.",
} as const;

export function failureText(failure: unknown, family: Family): string {
  if (typeof failure === "string") return failure;
  if (family === "images" && failure !== null && typeof failure === "object") {
    const message = (failure as { message?: unknown }).message;
    if (typeof message === "string" && message.trim() !== "") return message;
  }
  return fallbacks[family];
}

// The sentence shown for a saved review operation, chosen by the review panel from its
// `error_code`, else its `error`, else its `state`. The panel installs its table; until then the
// operation's own error text, else its state, is shown.
export interface ReviewOperationLike {
  error_code?: string | null;
  error?: string | null;
  state?: string | null;
}
type ReviewSentence = (operation: ReviewOperationLike) => string;
let reviewSentence: ReviewSentence = (operation) => operation.error ?? operation.state ?? "";

export function installReviewOperationSentence(rule: ReviewSentence): void {
  reviewSentence = rule;
}

export function reviewOperationSentence(operation: ReviewOperationLike): string {
  return reviewSentence(operation);
}

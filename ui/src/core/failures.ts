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

// The frame's and the connection form's sentences, in one table: a few name this computer and
// its keyring where the desktop's first platform named its own.

export const formTexts = {
  serverRefused:
    "Use an HTTPS server address, or HTTP on loopback, without a path, credentials, query, or fragment.",
  recoveryLoadFailed: "Pending connection recovery could not be loaded. Try again before joining.",
  discardFailed: "The pending connection could not be removed.",
  pendingHeading: "Connection pending",
  unavailableHeading: "Pending recovery unavailable",
  pendingText:
    "Paste the same code to retry. This computer keeps its pending credential in the system keyring, including after an app restart.",
  unavailableText:
    "Saved recovery could not be read. Try loading it again, or explicitly discard it before joining.",
  reload: "Try loading recovery again",
  discard: "Discard pending connection",
  discardQuestion: "If the code was already accepted, discarding recovery means you will need a new invitation.",
  keep: "Keep pending connection",
  discardConfirm: "Discard recovery",
  setupHelp: "Use the initial setup code from your server operator.",
  joinHelp: "Use the single-use code shared by a workspace owner. It expires after 24 hours.",
  caption:
    "Your device credential stays in the system keyring. Repository files and agent execution stay on this computer.",
  advanced: "Advanced connection options",
  advancedText: "Import an existing operator-provided device credential file using the native picker.",
  importCredential: "Import device credential",
} as const;

export function codeMalformed(mode: "join" | "setup"): string {
  return `Paste the complete ${mode === "setup" ? "setup" : "invite"} code.`;
}

export const frameTexts = {
  unavailableTitle: "Desktop connection unavailable",
  unavailableText:
    "This browser view has no native coordinator. Open the installed desktop app to connect your workspace.",
  offline: "Offline. Your saved tasks are available. Feedback stays on this computer until sync resumes.",
  unauthorizedTitle: "Access needs attention",
  unauthorizedText:
    "Sync is paused. Import a valid device credential to reconnect. Pending feedback remains on this computer.",
  pendingCreationTitle: "Task creation needs confirmation",
  reviewPending: "Review pending task",
  retryConnection: "Retry connection",
  connectWorkspace: "Connect workspace",
  joinText: "Join with an invitation from your workspace owner, or use a setup code to create a new workspace.",
  disconnectText:
    "Disconnecting stops sync and removes the active credential. Saved tasks and pending feedback remain local.",
  disconnect: "Disconnect workspace",
  noDevice: "No workspace connected",
  localFiles: "Repository files stay on this computer",
  builtAround: "Built around your computer",
  builtAroundText:
    "Your repository files and official agent clients remain local. Your team shares the context you publish.",
  oneConnection: "One connection for this computer.",
} as const;

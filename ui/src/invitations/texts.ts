// The invitation screens' sentences, in one table. A few name this computer where the desktop's
// first platform named its own.

export const panelTexts = {
  heading: "Invite your team",
  intro: "Each invitation connects one teammate and one device. Invitations expire after 24 hours.",
  loadFailed: "Invitations could not be loaded.",
  actionFailed: "The invitation action could not be completed. Try again.",
  clearFailed:
    "The local invitation draft could not be cleared. Close and reopen connection settings before creating another.",
  linkLabel: "Private invitation link",
  codeLabel: "Single-use invite code",
  linkText: "Send this link privately. It opens Torvi with the workspace already selected.",
  codeText: "Share this code and your workspace server privately. The code is shown only here.",
  expires: " Expires ",
  copyLink: "Copy invitation link",
  copyCode: "Copy code",
  copied: "Copied",
  copiedStatus: "Invitation copied to clipboard.",
  doneSharing: "Done sharing",
  useCode: "Use a code instead",
  olderApp: "For an older Torvi app, enter the workspace server and this code in connection settings.",
  create: "Create invitation",
  loading: "Loading invitations…",
  refresh: "Refresh",
  offline: "Reconnect to manage invitations.",
  empty: "No invitations yet.",
  recent: "Recent invitations",
  expiresLabel: "Expires",
  createdLabel: "Created",
  revoke: "Revoke",
} as const;

// The clipboard refused: the user copies by hand from the focused field.
export function copyRefused(kind: "link" | "code"): string {
  return `Select and copy the ${kind} with Ctrl+C.`;
}

export const noticeTexts = {
  loadFailed: "Invitation links could not be loaded. Reopen the link to try again.",
  dismiss: "Dismiss",
  received: "Invitation received. ",
  finishDialog: "Finish this dialog to review it.",
  restoring: "Restoring your saved workspace first…",
} as const;

export const dialogTexts = {
  brand: "torvi",
  close: "Close invitation",
  eyebrow: "Workspace invitation",
  alreadyHereTitle: "You’re already here",
  recoveryTitle: "Finish joining your team",
  fallbackTitle: "A place for your team’s work",
  alreadyHere: "This computer is already connected to this workspace.",
  currentStays: "Your current workspace stays connected while you review this invitation.",
  bringWork: "Bring shared tasks, reviews, and team feedback onto this computer.",
  server: "Workspace server",
  checking: "Checking invitation…",
  member: "Join as a member",
  expires: "Expires ",
  recovery:
    "A previous join is saved on this computer. Continue with the same invitation to recover that connection.",
  connectedTo: "You’re connected to ",
  savedWorkspace: "A saved workspace is already on this computer. ",
  changeWorkspaces:
    "To change workspaces, close this invitation and use connection settings. Your current work and drafts stay in place.",
  deviceName: "Name this computer",
  deviceNote: "Your team will see this device name.",
  defaultDevice: "My computer",
  back: "Back to workspace",
  notNow: "Not now",
  recover: "Recover connection",
  join: "Join workspace",
  joining: "Joining workspace…",
  checkAgain: "Check again",
} as const;

export const deviceNameLimit = 120;

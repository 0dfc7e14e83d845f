// The connection form's own checks, run before any command leaves the page.
import { invitationCodePrefix, setupCodePrefix } from "./codes";

export type ConnectionMode = "join" | "setup";

const loopbackV4 = /^127(\.[0-9]{1,3}){3}$/;

// An https address, or http on a loopback host; no credentials, query or fragment, and the
// path exactly "/".
export function serverAccepted(text: string): boolean {
  let url: URL;
  try {
    url = new URL(text.trim());
  } catch {
    return false;
  }
  const host = url.hostname;
  const loopback = host === "localhost" || host === "[::1]" || loopbackV4.test(host);
  if (url.protocol !== "https:" && !(url.protocol === "http:" && loopback)) return false;
  if (url.username !== "" || url.password !== "") return false;
  // An empty query ("?") or fragment ("#") leaves `search` and `hash` empty but is still one.
  if (url.href.includes("?") || url.href.includes("#")) return false;
  return url.pathname === "/";
}

export function codePrefix(mode: ConnectionMode): string {
  return mode === "setup" ? setupCodePrefix : invitationCodePrefix;
}

// The mode's prefix and exactly 64 lower-case hexadecimal digits, after trimming.
export function codeAccepted(text: string, mode: ConnectionMode): boolean {
  const code = text.trim();
  const prefix = codePrefix(mode);
  return code.startsWith(prefix) && /^[0-9a-f]{64}$/.test(code.slice(prefix.length));
}

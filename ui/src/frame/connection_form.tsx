// The workspace connection form: join with an invite code, set up a workspace with a setup code,
// recover or discard a pending enrollment, or import a device credential file. One instance per
// place it shows (the welcome's card, the connection dialog). The code typed lives only in this
// component's memory.
import { useEffect, useId, useRef, useState } from "preact/hooks";

import { focusIsNowhere, nextFrame } from "../core/focus";
import { HeldInput } from "../core/held_field";
import type { Native } from "../core/native";
import type { RunResult } from "../core/root";
import { useScope } from "../core/scoped";
import type { ClientView } from "../core/view";
import { codeAccepted, codePrefix, serverAccepted, type ConnectionMode } from "./connection_checks";
import { codeMalformed, formTexts } from "./texts";

export interface PendingEnrollment {
  server_url: string;
  device_name: string;
  workspace_name: string | null;
}

export interface ConnectionFormProps {
  view: ClientView;
  native: Native;
  busy: boolean;
  disabled?: boolean | undefined;
  run: (command: string, args?: Record<string, unknown>) => Promise<RunResult>;
  onDone?: (() => void) | undefined;
}

// The pending enrollment of a reply: null when there is none, undefined for a reply of another
// shape (which fails the read).
function pendingRecord(value: unknown): PendingEnrollment | null | undefined {
  if (value === null) return null;
  if (typeof value !== "object" || Array.isArray(value)) return undefined;
  const record = value as Record<string, unknown>;
  const workspace = record.workspace_name ?? null;
  if (typeof record.server_url !== "string" || typeof record.device_name !== "string" ||
      (workspace !== null && typeof workspace !== "string")) {
    return undefined;
  }
  return { server_url: record.server_url, device_name: record.device_name, workspace_name: workspace };
}

// The texts typed into the form's fields.
interface Typed {
  server: string;
  code: string;
  deviceName: string;
  workspaceName: string;
}

function incomplete(typed: Typed, setup: boolean): boolean {
  return typed.server.trim() === "" || typed.code.trim() === "" || typed.deviceName.trim() === "" ||
    (setup && typed.workspaceName.trim() === "");
}

// What the form shows of its texts beyond the fields: whether it can be sent, and whether a
// credential can be imported (while its disclosure is open).
function shownOf(typed: Typed, setup: boolean, advanced: boolean): string {
  return `${incomplete(typed, setup)} ${advanced && typed.server.trim() === ""}`;
}

export function ConnectionForm(props: ConnectionFormProps) {
  const { view, native, busy } = props;
  const available = native.available;
  const [mode, setMode] = useState<ConnectionMode>("join");
  const [typed, setTyped] = useState<Typed>(() => ({
    server: view.server_url ?? "", code: "", deviceName: "", workspaceName: "",
  }));
  const [pending, setPending] = useState<PendingEnrollment | null>(null);
  const [unavailable, setUnavailable] = useState(false);
  const [reloads, setReloads] = useState(0);
  const [confirming, setConfirming] = useState(false);
  const [loading, setLoading] = useState(available);
  const [formError, setFormError] = useState<string | null>(null);
  const [advanced, setAdvanced] = useState(false);
  const submitting = useRef(false);
  const scope = useScope();
  const formRef = useRef<HTMLFormElement>(null);
  const discardButton = useRef<HTMLButtonElement>(null);

  // What the user types while the pending enrollment is read is kept: the read locks the
  // submission and the pending actions, never the fields.
  const fieldsLocked = busy || !!props.disabled || !available;
  const locked = fieldsLocked || loading;

  // The texts as typed: a key keeps its field's text here without a render of the form, and texts
  // the form sets again replace them.
  const typedRef = useRef(typed);
  const givenTyped = useRef(typed);
  if (typed !== givenTyped.current) {
    givenTyped.current = typed;
    typedRef.current = typed;
  }
  const setup = mode === "setup";
  const replaceTyped = (part: Partial<Typed>) => {
    typedRef.current = { ...typedRef.current, ...part };
    setTyped(typedRef.current);
  };
  // A key renders the form only when it changes what the form shows beyond the field.
  const keepTyped = (part: keyof Typed, text: string) => {
    const now = typedRef.current;
    const next = { ...now, [part]: text };
    typedRef.current = next;
    if (shownOf(next, setup, advanced) !== shownOf(now, setup, advanced)) setTyped(next);
  };

  const apply = (record: PendingEnrollment | null) => {
    setPending(record);
    setUnavailable(false);
    if (!record) return;
    replaceTyped({ server: record.server_url, deviceName: record.device_name, workspaceName: record.workspace_name ?? "" });
    setMode(record.workspace_name === null ? "join" : "setup");
  };

  // Reads the pending enrollment; false when this form has moved on before the reply.
  const readPending = async (report: boolean): Promise<boolean> => {
    const reply = await scope.call<unknown>(native, "get_pending_enrollment");
    if (!reply.current) return false;
    const record = "failure" in reply ? undefined : pendingRecord(reply.value);
    if (record === undefined) {
      setUnavailable(true);
      if (report) {
        const failure = "failure" in reply ? reply.failure : null;
        setFormError(typeof failure === "string" ? failure : formTexts.recoveryLoadFailed);
      }
    } else {
      apply(record);
    }
    return true;
  };

  useEffect(() => {
    if (!available) return;
    // A read still on its way for the previous reload answers into nothing.
    scope.renew();
    setLoading(true);
    void readPending(true).then((current) => {
      if (current) setLoading(false);
    });
  }, [available, reloads]);

  const focusCode = () => formRef.current?.querySelector<HTMLInputElement>("input[name=code]")?.focus();

  const shown = typedRef.current;
  const submitDisabled = locked || unavailable || incomplete(shown, setup);

  const submit = async (event: Event) => {
    event.preventDefault();
    if (locked || unavailable || submitting.current) return;
    const { server, code, deviceName, workspaceName } = typedRef.current;
    const trimmedServer = server.trim();
    if (!serverAccepted(server)) {
      setFormError(formTexts.serverRefused);
      return;
    }
    if (!codeAccepted(code, mode)) {
      setFormError(codeMalformed(mode));
      focusCode();
      return;
    }
    if (deviceName.trim() === "" || (setup && workspaceName.trim() === "")) return;
    setFormError(null);
    const args: Record<string, unknown> = {
      serverUrl: trimmedServer,
      code: code.trim(),
      deviceName: deviceName.trim(),
    };
    if (setup) args.workspaceName = workspaceName.trim();
    submitting.current = true;
    const token = scope.token;
    try {
      const result = await props.run("enroll_workspace", args);
      if (!scope.current(token)) return;
      if (result.ok) {
        replaceTyped({ code: "" });
        setPending(null);
        props.onDone?.();
        return;
      }
      // The native side may have kept the attempt for recovery: show it as pending.
      await readPending(false);
      focusCode();
    } finally {
      submitting.current = false;
    }
  };

  const changeMode = (next: ConnectionMode) => {
    setMode(next);
    replaceTyped({ code: "" });
    setFormError(null);
    nextFrame(focusCode);
  };

  const discard = async () => {
    if (locked) return;
    setLoading(true);
    setFormError(null);
    const reply = await scope.call<unknown>(native, "discard_pending_enrollment");
    if (!reply.current) return;
    if ("failure" in reply) {
      setFormError(typeof reply.failure === "string" ? reply.failure : formTexts.discardFailed);
    } else {
      setPending(null);
      setUnavailable(false);
      setConfirming(false);
      replaceTyped({ code: "" });
      nextFrame(() => {
        if (focusIsNowhere()) focusCode();
      });
    }
    setLoading(false);
  };

  const importCredential = async () => {
    if (locked) return;
    const server = typedRef.current.server;
    const trimmedServer = server.trim();
    if (!serverAccepted(server)) {
      setFormError(formTexts.serverRefused);
      return;
    }
    setFormError(null);
    const token = scope.token;
    const result = await props.run("connect_workspace", { serverUrl: trimmedServer });
    if (!scope.current(token) || !result.ok) return;
    replaceTyped({ code: "" });
    props.onDone?.();
  };

  const hasPending = pending !== null;
  const label = busy ? "Connecting…"
    : hasPending ? "Retry connection"
    : setup ? "Create workspace" : "Join workspace";
  const codeLabel = setup ? "Setup code" : "Invite code";
  const help = setup ? formTexts.setupHelp : formTexts.joinHelp;
  const ids = useId();

  return (
    <form class="connection-form" ref={formRef} noValidate onSubmit={submit} aria-busy={busy || loading ? "true" : "false"}>
      <div class="mode-switch" role="group" aria-label="Connection type">
        <button type="button" class="mode-button" aria-pressed={!setup ? "true" : "false"}
          disabled={fieldsLocked || hasPending} onClick={() => changeMode("join")}>Join a workspace</button>
        <button type="button" class="mode-button" aria-pressed={setup ? "true" : "false"}
          disabled={fieldsLocked || hasPending} onClick={() => changeMode("setup")}>Set up a workspace</button>
      </div>

      {hasPending || unavailable ? (
        <div class="notice pending-state" role="status">
          <h3 class="pending-heading">{unavailable ? formTexts.unavailableHeading : formTexts.pendingHeading}</h3>
          <p>{unavailable ? formTexts.unavailableText : formTexts.pendingText}</p>
          <div class="pending-actions">
            {unavailable ? (
              <button type="button" class="text-button" disabled={locked} onClick={() => {
                setFormError(null);
                setReloads((count) => count + 1);
              }}>{formTexts.reload}</button>
            ) : null}
            {confirming ? (
              <div class="discard-confirmation">
                <p>{formTexts.discardQuestion}</p>
                <button type="button" class="button quiet" disabled={locked} onClick={() => {
                  setConfirming(false);
                  nextFrame(() => discardButton.current?.focus());
                }}>{formTexts.keep}</button>
                <button type="button" class="button danger" disabled={locked}
                  onClick={() => void discard()}>{formTexts.discardConfirm}</button>
              </div>
            ) : (
              <button type="button" class="text-button" ref={discardButton} disabled={locked}
                onClick={() => setConfirming(true)}>{formTexts.discard}</button>
            )}
          </div>
        </div>
      ) : null}

      <label class="field">
        <span class="field-label">Workspace server</span>
        <HeldInput type="url" name="server" required spellcheck={false} autocomplete="off"
          placeholder="https://torvi.example.com" given={shown} part="server" disabled={fieldsLocked || hasPending}
          onText={(text) => keepTyped("server", text)} />
      </label>

      <label class="field">
        <span class="field-label">{codeLabel}</span>
        <HeldInput type="password" name="code" required autocomplete="off"
          spellcheck={false} maxLength={80} placeholder={`${codePrefix(mode)}…`}
          aria-describedby={`${ids}-help`} given={shown} part="code" disabled={fieldsLocked}
          onText={(text) => keepTyped("code", text)} />
      </label>
      <p class="field-help" id={`${ids}-help`}>{help}</p>

      {setup ? (
        <label class="field">
          <span class="field-label">Workspace name</span>
          <HeldInput type="text" name="workspace" required maxLength={120} placeholder="Your team"
            given={shown} part="workspaceName" disabled={fieldsLocked || hasPending}
            onText={(text) => keepTyped("workspaceName", text)} />
        </label>
      ) : null}

      <label class="field">
        <span class="field-label">Device name</span>
        <HeldInput type="text" name="device" required maxLength={120} placeholder="Work laptop"
          given={shown} part="deviceName" disabled={fieldsLocked || hasPending}
          onText={(text) => keepTyped("deviceName", text)} />
      </label>

      {formError ? <p class="error-line" role="alert">{formError}</p> : null}

      <button type="submit" class="button primary full-width" disabled={submitDisabled}>{label}</button>
      <p class="form-caption">{formTexts.caption}</p>

      {/* The disclosure's controls exist only while it is open: closed, they are neither
          reachable nor named. */}
      <details class="advanced" open={advanced} onToggle={(e) => setAdvanced(e.currentTarget.open)}>
        <summary>{formTexts.advanced}</summary>
        {advanced ? (
          <>
            <p>{formTexts.advancedText}</p>
            <button type="button" class="button full-width" disabled={locked || shown.server.trim() === ""}
              onClick={() => void importCredential()}>{formTexts.importCredential}</button>
          </>
        ) : null}
      </details>
    </form>
  );
}

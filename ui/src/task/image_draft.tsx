// The composer's image draft: the staged images with their previews, captions and remove
// buttons, the caption and action errors and the drop hint; and the attach button of the
// composer's footer.
import { useRef, useState } from "preact/hooks";

import { useFieldBox } from "../core/field_box";
import { focusIsNowhere, nextFrame } from "../core/focus";
import { Icon } from "../frame/icons";
import type { ImageActions } from "./image_actions";
import { captionLimit, captionTooLong, imageTexts, isPngDataUrl, maxImages, sizeText } from "./image_rules";

export function ImageDraft({ actions }: { actions: ImageActions }) {
  if (!actions.permission) return null;
  const { stages } = actions;
  return (
    <>
      {stages.length > 0 ? (
        <section class="image-draft" aria-label={imageTexts.draftRegion}>
          <header class="image-draft-header">
            <h3 class="image-draft-heading">{stages.length} of {maxImages} images</h3>
            <span class="pill">{imageTexts.localDraft}</span>
          </header>
          <ul class="image-draft-list">
            {stages.map((stage, index) => {
              const position = index + 1;
              return (
                <li key={stage.id} class="image-draft-item" data-stage-id={stage.id}>
                  {isPngDataUrl(stage.preview_data_url) ? (
                    <img class="image-draft-preview" src={stage.preview_data_url} alt={`Pending image ${position}`} />
                  ) : (
                    <span class="image-draft-preview" aria-hidden="true"><Icon name="image" /></span>
                  )}
                  <div class="image-draft-facts">
                    <span class="image-draft-label">Image {position}</span>
                    <span class="image-draft-size">{sizeText(stage.image.width, stage.image.height)}</span>
                  </div>
                  <CaptionField actions={actions} stageId={stage.id} position={position} />
                  <button type="button" class="icon-button" aria-label={`Remove image ${position}`}
                    title={`Remove image ${position}`} disabled={actions.busy}
                    onClick={() => void actions.remove(stage.id)}>
                    <Icon name="close" />
                  </button>
                </li>
              );
            })}
          </ul>
        </section>
      ) : null}
      {actions.captionProblem ? <p class="error-line" role="alert">{actions.captionProblem}</p> : null}
      {actions.error ? (
        <div class="image-error">
          <p class="error-line" role="alert">{actions.error}</p>
          {!actions.loaded ? (
            <button type="button" class="text-button" disabled={actions.busy} onClick={actions.reload}>{imageTexts.reload}</button>
          ) : null}
        </div>
      ) : null}
      {actions.dragging ? <p class="drop-hint" role="status">{imageTexts.dropHint}</p> : null}
    </>
  );
}

// A caption holds its own text, so a key renders this field alone; the draft holds it too.
function CaptionField({ actions, stageId, position }: { actions: ImageActions; stageId: string; position: number }) {
  const [caption, setCaption] = useState(() => actions.caption(stageId));
  const box = useFieldBox<HTMLSpanElement>();
  return (
    <span class="field-box" ref={box}>
      <textarea class="image-caption" rows={1} maxLength={captionLimit} aria-label={`Caption of image ${position}`}
        placeholder={imageTexts.captionPlaceholder} value={caption}
        aria-invalid={captionTooLong(caption) ? "true" : undefined}
        onInput={(event) => {
          setCaption(event.currentTarget.value);
          actions.setCaption(stageId, event.currentTarget.value);
        }}
        onBlur={() => actions.saveCaption(stageId)} />
    </span>
  );
}

export function AttachButton({ actions }: { actions: ImageActions }) {
  const button = useRef<HTMLButtonElement>(null);
  if (!actions.permission) return null;
  const full = actions.stages.length >= maxImages;
  const attach = async () => {
    const started = document.activeElement;
    await actions.attach();
    // Once the button shows again: focus goes back where the press left it, unless the user
    // moved it meanwhile.
    nextFrame(() => {
      if (document.activeElement !== started && !focusIsNowhere()) return;
      const element = button.current;
      if (element && element.isConnected && !element.disabled) {
        element.focus();
        return;
      }
      const form = started instanceof Element ? started.closest("form") : null;
      (form ?? document).querySelector<HTMLElement>(".image-caption:not([disabled])")?.focus();
    });
  };
  return (
    <button type="button" ref={button} class="icon-button attach-button" aria-label="Attach images"
      title={full ? imageTexts.attachFull : imageTexts.attachHint} disabled={!actions.canAttach}
      onClick={() => void attach()}>
      <Icon name="attach" />
    </button>
  );
}

// The welcome, shown in the detail region while no workspace is connected and the view holds no
// tasks: what Torvi is, and the connection form in its card.
import type { ComponentChildren } from "preact";

import { frameTexts } from "./texts";

export function Welcome({ children }: { children: ComponentChildren }) {
  return (
    <section class="welcome" aria-labelledby="welcome-heading">
      <div class="welcome-intro">
        <p class="section-eyebrow">YOUR TEAM'S WORKROOM</p>
        <h1 id="welcome-heading" class="welcome-heading" tabIndex={-1}>
          Good work.<br />Shared context.
        </h1>
        <p class="welcome-text">Bring the task, the conversation, and the next decision into one place.</p>
        <ul class="welcome-features">
          <li>
            <h2>Feedback with a place to land</h2>
            <p>Task context and review feedback stay together, with clear sync and delivery status.</p>
          </li>
          <li>
            <h2>{frameTexts.builtAround}</h2>
            <p>{frameTexts.builtAroundText}</p>
          </li>
        </ul>
        <p class="welcome-line">A focused desktop pilot for engineering teams.</p>
      </div>
      <div class="connection-card">
        <img class="connection-card-mark" src="/assets/brand/logo-mark-dark.svg" alt="" width={32} height={32} />
        <h2 class="connection-card-heading">Connect your workspace</h2>
        <p class="connection-card-text">
          {frameTexts.oneConnection}<br />A shared place for your team's next step.
        </p>
        {children}
      </div>
    </section>
  );
}

import { render } from "preact";

import { App, pageRoot } from "./app";
import "./styles/index.css";

const element = document.getElementById("root");
if (element) {
  const root = pageRoot();
  render(<App root={root} />, element);
  void root.start();
}

import { render } from "preact";

import { App, pageRoot } from "./app";
import { firstFacesLoaded } from "./core/first_faces";
import "./styles/index.css";

const element = document.getElementById("root");
if (element) {
  void firstFacesLoaded().then(() => {
    const root = pageRoot();
    render(<App root={root} />, element);
    void root.start();
  });
}

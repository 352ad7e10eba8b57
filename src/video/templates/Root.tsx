import React from "react";
import { Composition } from "remotion";
import { Main } from "./Main";

// Композиции ролика: id, размер кадра, fps и длительность в кадрах.
export const Root: React.FC = () => (
  <Composition id="Main" component={Main} width={@WIDTH@} height={@HEIGHT@} fps={@FPS@} durationInFrames={@FRAMES@} />
);

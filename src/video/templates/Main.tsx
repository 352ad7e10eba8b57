import React from "react";
import { AbsoluteFill } from "remotion";

// Сцены ролика — здесь. Кадр — useCurrentFrame(), движение — interpolate и spring.
export const Main: React.FC = () => <AbsoluteFill style={{ backgroundColor: "#101018" }} />;

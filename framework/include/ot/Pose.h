#pragma once

#include <string>

namespace ot {

class Event;

// A rigid transform, named as the field names them: ToolToTracker maps a point
// given in the tool's frame to the tracker's frame, p' = rotation · p + translation.
// The pose of a tracked object is its ToolToTracker transform. Translations are
// in the units of the events they come from (mm for every tracker here).
struct Pose {
    double rotation[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};  // row-major
    double translation[3] = {0, 0, 0};
};

// a · b: b first, then a (TrackerToScanner · ToolToTracker = ToolToScanner).
Pose compose(const Pose& a, const Pose& b);

// The inverse transform (ToolToTracker gives TrackerToTool). Assumes a rotation.
Pose invert(const Pose& p);

// The rotation of quaternion q = (x, y, z, w), normalised here (a zero or
// non-finite quaternion gives the identity), with translation t.
Pose poseFromQuaternion(const double q[4], const double t[3]);

// The unit quaternion (x, y, z, w) of p's rotation, w >= 0.
void quaternionOf(const Pose& p, double q[4]);

// True when r is a rotation: r · rᵀ = I and det r = +1, each entry within `tolerance`.
bool isRotation(const double r[3][3], double tolerance = 1e-4);

// The same pose seen in the other of the two patient frames, LPS (the scanner's
// and DICOM's: x to the patient's left, y posterior, z superior) and RAS (3D
// Slicer's: x right, y anterior): diag(-1, -1, 1) · p. Its own inverse.
Pose lpsToRas(const Pose& p);
// The same for a transform between two frames that both change between LPS
// and RAS (a registration from tracker to scanner): F · m · F with
// F = diag(-1, -1, 1). Its own inverse.
Pose lpsToRasBetweenFrames(const Pose& m);

// Reads 12 or 16 numbers, row-major (a 3 x 4 or 4 x 4 matrix; the last row of a
// 4 x 4 must be 0 0 0 1), into `out`. False with the reason in `why` when the
// count is wrong, a number is not finite or the 3 x 3 part is not a rotation
// within 1e-4.
bool poseFromMatrix(const double* values, int count, Pose& out, std::string& why);

// Row-major 4 x 4 matrix with the translation times `scale`.
void poseToMatrix(const Pose& p, double scale, float m[4][4]);

// An event's pose: its position and its orientation (x, y, z, w).
Pose eventPose(const Event& event);
// Sets an event's position and orientation; nothing else changes.
void setEventPose(Event& event, const Pose& p);

}  // namespace ot

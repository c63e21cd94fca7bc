/*
 * Handles rigid poses as a 3 x 3 rotation plus a translation, with composition, inversion,
 * quaternion and matrix conversion, LPS to RAS conversion, and reading and writing an Event's
 * pose. Quaternions are ordered x, y, z, w, and matrices are row-major with the translation in the
 * last column.
 */
#include "ot/Pose.h"

#include <cmath>

#include "ot/Event.h"

namespace ot {

// compose(a, b) applies b first and then a: the rotation is Ra·Rb and the translation Ra·tb + ta.
Pose compose(const Pose& a, const Pose& b) {
    Pose out;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            double s = 0;
            for (int k = 0; k < 3; ++k) s += a.rotation[i][k] * b.rotation[k][j];
            out.rotation[i][j] = s;
        }
        double t = a.translation[i];
        for (int k = 0; k < 3; ++k) t += a.rotation[i][k] * b.translation[k];
        out.translation[i] = t;
    }
    return out;
}

// Transposing inverts the rotation only for a true rotation. The translation becomes −Rᵀt, so with
// the identity rotation, t = (1, 0, 0) gives (−1, 0, 0).
Pose invert(const Pose& p) {
    Pose out;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) out.rotation[i][j] = p.rotation[j][i];
    for (int i = 0; i < 3; ++i) {
        double t = 0;
        for (int k = 0; k < 3; ++k) t -= out.rotation[i][k] * p.translation[k];
        out.translation[i] = t;
    }
    return out;
}

Pose poseFromQuaternion(const double q[4], const double t[3]) {
    Pose out;
    double x = q[0], y = q[1], z = q[2], w = q[3];
    // A zero or non-finite norm gives the identity rotation instead of a division by zero.
    // Otherwise the quaternion is normalised, so (0, 0, 0, 2) is the identity too.
    const double norm = std::sqrt(x * x + y * y + z * z + w * w);
    if (norm > 0 && std::isfinite(norm)) {
        x /= norm, y /= norm, z /= norm, w /= norm;
    } else {
        x = y = z = 0, w = 1;
    }
    const double r[3][3] = {
        {1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)},
        {2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)},
        {2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)},
    };
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) out.rotation[i][j] = r[i][j];
        out.translation[i] = t[i];
    }
    return out;
}

void quaternionOf(const Pose& p, double q[4]) {
    const auto& r = p.rotation;
    const double trace = r[0][0] + r[1][1] + r[2][2];
    double x, y, z, w;
    // The largest of the four candidates keeps the square root away from zero.
    if (trace > 0) {
        const double s = 2 * std::sqrt(1 + trace);
        w = s / 4;
        x = (r[2][1] - r[1][2]) / s;
        y = (r[0][2] - r[2][0]) / s;
        z = (r[1][0] - r[0][1]) / s;
    } else if (r[0][0] > r[1][1] && r[0][0] > r[2][2]) {
        const double s = 2 * std::sqrt(1 + r[0][0] - r[1][1] - r[2][2]);
        w = (r[2][1] - r[1][2]) / s;
        x = s / 4;
        y = (r[0][1] + r[1][0]) / s;
        z = (r[0][2] + r[2][0]) / s;
    } else if (r[1][1] > r[2][2]) {
        const double s = 2 * std::sqrt(1 + r[1][1] - r[0][0] - r[2][2]);
        w = (r[0][2] - r[2][0]) / s;
        x = (r[0][1] + r[1][0]) / s;
        y = s / 4;
        z = (r[1][2] + r[2][1]) / s;
    } else {
        const double s = 2 * std::sqrt(1 + r[2][2] - r[0][0] - r[1][1]);
        w = (r[1][0] - r[0][1]) / s;
        x = (r[0][2] + r[2][0]) / s;
        y = (r[1][2] + r[2][1]) / s;
        z = s / 4;
    }
    // q and −q are the same rotation. The sign is chosen so w is not negative, and dividing by the
    // norm removes rounding drift.
    const double sign = w < 0 ? -1 : 1;
    const double norm = sign * std::sqrt(x * x + y * y + z * z + w * w);
    q[0] = x / norm, q[1] = y / norm, q[2] = z / norm, q[3] = w / norm;
}

// Each row must have a dot product of 1 with itself and 0 with the others, within tolerance, which
// makes the matrix orthonormal. A determinant near +1 then excludes reflections.
bool isRotation(const double r[3][3], double tolerance) {
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            if (!std::isfinite(r[i][j])) return false;
            double dot = 0;
            for (int k = 0; k < 3; ++k) dot += r[i][k] * r[j][k];
            if (std::fabs(dot - (i == j ? 1 : 0)) > tolerance) return false;
        }
    const double det = r[0][0] * (r[1][1] * r[2][2] - r[1][2] * r[2][1]) -
                       r[0][1] * (r[1][0] * r[2][2] - r[1][2] * r[2][0]) +
                       r[0][2] * (r[1][0] * r[2][1] - r[1][1] * r[2][0]);
    return std::fabs(det - 1) <= tolerance;
}

// Left-multiplies by diag(−1, −1, 1): the x and y rows of rotation and translation change sign,
// and z is kept.
Pose lpsToRas(const Pose& p) {
    Pose out = p;
    for (int i = 0; i < 2; ++i) {
        for (int j = 0; j < 3; ++j) out.rotation[i][j] = -p.rotation[i][j];
        out.translation[i] = -p.translation[i];
    }
    return out;
}

// Also negates the first two columns, giving D·M·D with D = diag(−1, −1, 1). The translation's x
// and y flip only once.
Pose lpsToRasBetweenFrames(const Pose& m) {
    Pose out = lpsToRas(m);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 2; ++j) out.rotation[i][j] = -out.rotation[i][j];
    return out;
}

// Checks, in order, the count, finiteness, the 4 x 4 last row and the rotation. out is written
// only when all pass, and why says what failed.
bool poseFromMatrix(const double* values, int count, Pose& out, std::string& why) {
    if (count != 12 && count != 16) {
        why = std::to_string(count) + " numbers; a matrix has 12 (3 x 4) or 16 (4 x 4), row-major";
        return false;
    }
    for (int i = 0; i < count; ++i)
        if (!std::isfinite(values[i])) {
            why = "number " + std::to_string(i + 1) + " is not finite";
            return false;
        }
    if (count == 16 && (values[12] != 0 || values[13] != 0 || values[14] != 0 || values[15] != 1)) {
        why = "the last row of a 4 x 4 matrix must be 0 0 0 1";
        return false;
    }
    Pose p;
    for (int i = 0; i < 3; ++i) {
        // Row i's rotation is values[4i] to values[4i+2] and its translation is values[4i+3], so
        // 12 numbers are exactly the top three rows.
        for (int j = 0; j < 3; ++j) p.rotation[i][j] = values[4 * i + j];
        p.translation[i] = values[4 * i + 3];
    }
    if (!isRotation(p.rotation)) {
        why = "its 3 x 3 part is not a rotation (orthonormal, determinant +1) within 1e-4";
        return false;
    }
    out = p;
    return true;
}

// Only the translation is multiplied by scale. The result is a float 4 x 4 with the last row 0 0 0
// 1.
void poseToMatrix(const Pose& p, double scale, float m[4][4]) {
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) m[i][j] = static_cast<float>(p.rotation[i][j]);
        m[i][3] = static_cast<float>(p.translation[i] * scale);
        m[3][i] = 0;
    }
    m[3][3] = 1;
}

Pose eventPose(const Event& event) {
    const std::vector<float>& position = event.getPosition();
    const std::vector<float>& orientation = event.getOrientation();
    double t[3] = {0, 0, 0};
    double q[4] = {0, 0, 0, 1};
    for (std::size_t i = 0; i < 3 && i < position.size(); ++i) t[i] = position[i];
    // An orientation shorter than four components is ignored as a whole, and the rotation stays
    // the identity.
    if (orientation.size() >= 4)
        for (std::size_t i = 0; i < 4; ++i) q[i] = orientation[i];
    return poseFromQuaternion(q, t);
}

// The rotation goes through quaternionOf, so the event gets a unit quaternion with w not negative.
// All values are narrowed to float.
void setEventPose(Event& event, const Pose& p) {
    double q[4];
    quaternionOf(p, q);
    event.setPosition({static_cast<float>(p.translation[0]), static_cast<float>(p.translation[1]),
                       static_cast<float>(p.translation[2])});
    event.setOrientation({static_cast<float>(q[0]), static_cast<float>(q[1]),
                          static_cast<float>(q[2]), static_cast<float>(q[3])});
}

}  // namespace ot

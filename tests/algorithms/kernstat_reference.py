"""The kernel two-sample test written out one split at a time, as plain NumPy."""

import numpy as np


def cosine_kernel(Z, dtype=np.float32):
    norms = np.linalg.norm(Z, axis=1, keepdims=True)
    Z_normalized = (Z / norms).astype(dtype)
    return Z_normalized @ Z_normalized.T


def kernstat_sq_from_labels(K, lab_x, n_x, lab_y, n_y):
    K_labx = K @ lab_x
    sum_x = np.dot(lab_x, K_labx)
    diag_x = np.sum(K.diagonal() * lab_x)
    K_laby = K @ lab_y
    sum_y = np.dot(lab_y, K_laby)
    diag_y = np.sum(K.diagonal() * lab_y)
    sum_xy = np.dot(lab_x, K_laby)
    sum_x_ij = sum_x - diag_x
    sum_y_ij = sum_y - diag_y
    denom_x = n_x * (n_x - 1)
    denom_y = n_y * (n_y - 1)
    value = 0.0
    if denom_x > 0:
        value += sum_x_ij / denom_x
    if denom_y > 0:
        value += sum_y_ij / denom_y
    if n_x > 0 and n_y > 0:
        value -= (2 * sum_xy) / (n_x * n_y)
    if value < 0:
        value = 0.0
    return value


def permutation_test(X, Y, kernel="cosine", n_permutations=1000, random_state=None, subsample=None,
                     dtype=np.float32):
    """(statistic, p_value, statistics of the permutations)."""
    if random_state is not None:
        np.random.seed(random_state)
    if subsample is not None:
        if X.shape[0] > subsample:
            X = X[np.random.choice(X.shape[0], subsample, replace=False)]
        if Y.shape[0] > subsample:
            Y = Y[np.random.choice(Y.shape[0], subsample, replace=False)]
    n_x, n_y = X.shape[0], Y.shape[0]
    Z = np.vstack([X, Y])
    N = n_x + n_y
    if callable(kernel):
        K = kernel(Z)
    elif kernel == "cosine":
        K = cosine_kernel(Z, dtype=dtype)
    else:
        raise ValueError("Unknown kernel specified.")
    master_lab = np.zeros(N, dtype=dtype)
    master_lab[:n_x] = 1.0
    observed = np.sqrt(kernstat_sq_from_labels(K, master_lab, n_x, 1.0 - master_lab, n_y))
    count = 0
    permuted = []
    for _ in range(n_permutations):
        perm = np.random.permutation(N)
        lab_x = np.zeros(N, dtype=dtype)
        lab_x[perm[:n_x]] = 1.0
        statistic = np.sqrt(kernstat_sq_from_labels(K, lab_x, n_x, 1.0 - lab_x, n_y))
        permuted.append(statistic)
        if statistic >= observed:
            count += 1
    return observed, (count + 1) / (n_permutations + 1), permuted

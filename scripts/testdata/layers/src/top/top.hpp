/*
 * Declares top() and includes nothing, so it brings in no other module.
 */
#pragma once
int top();

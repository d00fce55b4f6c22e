// The import dialog: the size limit of an upload is shown, and files above it are refused
// here already (the program refuses them again if they come).
'use strict';

var uploadLimit = 0;

function SetLimit(bytes) {
  uploadLimit = bytes;
  document.getElementById('ruleHint').textContent =
    '可以选择多个 .xml 规则文件，或它们的 .zip 压缩包，合计不超过 ' + Math.floor(bytes / 1048576) + ' MB。';
}

document.getElementById('ruleFiles').addEventListener('change', function () {
  var total = 0;
  Array.prototype.forEach.call(this.files || [], function (f) { total += f.size; });
  document.getElementById('ruleRefused').textContent = uploadLimit && total > uploadLimit
    ? '所选文件共 ' + total + ' 字节，超过上限 ' + Math.floor(uploadLimit / 1048576) + ' MB，不能导入。'
    : '';
});
